export const cars = {}
